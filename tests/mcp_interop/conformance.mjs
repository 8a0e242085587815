// Runs the official MCP conformance tool against the real kestrune binary and
// holds the result to a committed list of expected failures.
//
//   node conformance.mjs <kestrune> <expected-failures.yml> <node> <tool> [tool options...]
//
// <node> runs <tool> (the package's dist/index.js), so a tool that needs a
// newer Node than the one running this script can be given one. The MCP
// server runs without a secret: the tool cannot send credentials.
//
// The tool itself fails the run on a scenario that fails without being listed
// and on a listed one that passes, but with --requirements it judges only the
// scenarios that revision scores. This script applies the same rules to every
// scenario that ran, so those it runs unscored must pass too, unless listed.
//
// An entry is a scenario name, or `scenario:check-id` for one check of it.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startKestrune } from './kestrune_process.mjs';

const [binary, baselineFile, toolNode, tool, ...toolOptions] = process.argv.slice(2);
if (!tool) {
  console.error('usage: node conformance.mjs <kestrune> <expected-failures.yml> <node> <tool> [options...]');
  process.exit(2);
}

// The entries of the file's `server:` list; comments and other keys ignored.
function readBaseline(file) {
  const entries = [];
  let inServer = false;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const text = line.replace(/#.*/, '').trimEnd();
    if (!text) continue;
    if (/^\S/.test(text)) { inServer = text === 'server:'; continue; }
    const item = /^\s+-\s+(\S+)$/.exec(text);
    if (!item) throw new Error(`${file}: cannot read "${line}"`);
    if (inServer) entries.push(item[1]);
  }
  return entries;
}

// Scenario name -> its checks, from the tool's output directory, which holds
// one `server-<scenario>-<timestamp>/checks.json` per scenario run.
function readResults(dir) {
  const results = new Map();
  for (const entry of readdirSync(dir)) {
    const scenario = entry.replace(/^server-/, '').replace(/-\d{4}-\d{2}-\d{2}T[\d-]+Z$/, '');
    results.set(scenario, JSON.parse(readFileSync(join(dir, entry, 'checks.json'), 'utf8')));
  }
  return results;
}

const failing = (check) => check.status === 'FAILURE' || check.status === 'WARNING';

function judge(results, baseline) {
  const problems = [];
  const wholesale = new Set(baseline.filter((e) => !e.includes(':')));
  for (const entry of baseline) {
    const [scenario, checkId] = entry.split(/:(.*)/s);
    const checks = results.get(scenario);
    if (!checks) {
      problems.push(`listed, but not run: ${entry}`);
    } else if (!checkId) {
      if (!checks.some(failing)) problems.push(`listed, but passes: ${entry}`);
    } else {
      const occurrences = checks.filter((c) => c.id === checkId && c.status !== 'INFO');
      if (occurrences.length > 0 && !occurrences.some(failing)) {
        problems.push(`listed, but passes: ${entry}`);
      }
    }
  }
  for (const [scenario, checks] of results) {
    if (wholesale.has(scenario)) continue;
    for (const check of checks.filter(failing)) {
      const id = `${scenario}:${check.id}`;
      if (!baseline.includes(id)) {
        problems.push(`unexpected ${check.status}: ${id} ${check.errorMessage ?? ''}`);
      }
    }
  }
  return [...new Set(problems)];
}

const baseline = readBaseline(baselineFile);
const outDir = mkdtempSync(join(tmpdir(), 'kestrune-conformance-'));
const server = await startKestrune(binary);
let exitCode;
try {
  exitCode = await new Promise((resolve, reject) => {
    const run = spawn(toolNode, [tool, 'server', '--url', `${server.mcpBase}/mcp`,
      '--expected-failures', baselineFile, '-o', outDir, ...toolOptions], { stdio: 'inherit' });
    run.once('error', reject);
    run.once('exit', (code, signal) => resolve(code ?? signal));
  });
} finally {
  await server.stop();
}

const results = readResults(outDir);
const problems = judge(results, baseline);
rmSync(outDir, { recursive: true, force: true });
console.log(`\nconformance tool exit: ${exitCode}; ${results.size} scenarios read back`);
for (const problem of problems) console.log(`  ${problem}`);
if (exitCode !== 0 || problems.length > 0 || results.size === 0) process.exit(1);
console.log('every scenario passed but for the expected failures');
