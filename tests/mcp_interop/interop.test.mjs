// Drives the MCP server of the real kestrune binary with the official MCP
// TypeScript SDK client, over both transports, and checks what an agent sees.
//
//   node interop.test.mjs <path to kestrune>
//
// Runs offline once `npm ci` has installed the pinned SDK beside this file.
// Every check runs over both transports; add a tool call by adding an entry to
// TOOL_CALLS.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node interop.test.mjs <path to kestrune>');
  process.exit(2);
}

const SECRET = 'interop-secret';
const AUTHORIZATION = 'Basic ' + Buffer.from(`mcp:${SECRET}`).toString('base64');

const TOOL_NAMES = [
  'collect', 'get_changes', 'get_latest', 'get_oldest', 'get_range',
  'get_semantics', 'get_sequence', 'get_status', 'list_tags', 'dump_tag',
];

// Set when tool execution is linked into the server; until then every
// tools/call is answered "Method not found: tools/call", which is checked
// instead, so the switch cannot be forgotten.
const TOOL_EXECUTION_LINKED = false;

// Tool calls checked over each transport, in order: [name, arguments, check].
// `check` gets the tool result and the initialize instructions.
const TOOL_CALLS = [
  ['get_semantics', {}, (result, instructions) => {
    assert.equal(result.isError, false);
    assert.deepEqual(result.content, [{ type: 'text', text: instructions }]);
  }],
  // collect, get_latest and get_changes come with the query tools.
];

// --- the server under test --------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let child;
let output = '';
let mcpBase;
let workDir;

function waitForOutput(needle, timeoutMs) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`no "${needle}" within ${timeoutMs} ms; output:\n${output}`));
    }, timeoutMs);
    const check = () => {
      if (output.includes(needle)) {
        cleanup();
        resolve();
      }
    };
    const exited = (code) => {
      cleanup();
      reject(new Error(`kestrune exited (${code}) before "${needle}"; output:\n${output}`));
    };
    const cleanup = () => {
      clearTimeout(timer);
      child.stdout.off('data', check);
      child.off('exit', exited);
    };
    child.stdout.on('data', check);
    child.once('exit', exited);
    check();
  });
}

before(async () => {
  const [httpPort, mcpPort] = [await freePort(), await freePort()];
  workDir = mkdtempSync(join(tmpdir(), 'kestrune-interop-'));
  const config = join(workDir, 'kestrune.json');
  writeFileSync(config, JSON.stringify({
    network: { listen_address: '127.0.0.1', port: httpPort },
    auth: { mcp_secret: SECRET },
    mcp: { enabled: true, listen_address: '127.0.0.1', port: mcpPort, allow_collect: true },
  }));
  child = spawn(binary, ['--log-format', 'json', '--config', config], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  await waitForOutput('MCP SSE server started successfully', 20000);
  await waitForOutput('Starting server on', 20000);
  mcpBase = `http://127.0.0.1:${mcpPort}`;
});

after(async () => {
  if (child && child.exitCode === null) {
    const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
    child.kill('SIGTERM');
    const code = await exited;
    assert.equal(code, 0, `kestrune did not stop cleanly; output:\n${output}`);
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

// --- one agent session per transport ------------------------------------------

const TRANSPORTS = {
  sse: () => new SSEClientTransport(new URL('/mcp/sse', mcpBase), {
    requestInit: { headers: { Authorization: AUTHORIZATION } },
  }),
  'streamable HTTP': () => new StreamableHTTPClientTransport(new URL('/mcp', mcpBase), {
    requestInit: { headers: { Authorization: AUTHORIZATION } },
  }),
};

for (const [name, makeTransport] of Object.entries(TRANSPORTS)) {
  test(`an SDK client over ${name}`, async (t) => {
    const client = new Client({ name: 'kestrune-interop', version: '1.0.0' });
    const transport = makeTransport();
    await client.connect(transport);
    try {
      const instructions = client.getInstructions();

      await t.test('initialize', () => {
        assert.deepEqual(client.getServerVersion(), { name: 'kestrune', version: '1.2.0' });
        assert.deepEqual(client.getServerCapabilities(), { tools: {} });
        assert.equal(typeof instructions, 'string');
        assert.ok(instructions.length > 1000, 'instructions hold the data-semantics reference');
        if (transport instanceof StreamableHTTPClientTransport) {
          assert.match(transport.sessionId ?? '', /^[0-9a-f]{32}$/);
        }
      });

      await t.test('ping', async () => {
        assert.deepEqual(await client.ping(), {});
      });

      await t.test('tools/list names the ten tools', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name).sort(), [...TOOL_NAMES].sort());
        for (const tool of tools) {
          assert.equal(tool.inputSchema.type, 'object', tool.name);
          assert.ok(tool.description, tool.name);
        }
      });

      if (!TOOL_EXECUTION_LINKED) {
        await t.test('tools/call is not served yet', async () => {
          await assert.rejects(
            client.callTool({ name: 'get_semantics', arguments: {} }),
            (err) => err instanceof McpError && err.code === -32601 &&
              err.message.includes('Method not found: tools/call'));
        });
      } else {
        for (const [tool, args, check] of TOOL_CALLS) {
          await t.test(`tools/call ${tool}`, async () => {
            check(await client.callTool({ name: tool, arguments: args }), instructions);
          });
        }
      }
    } finally {
      await client.close();
    }
  });
}

test('a client without the mcp credential is refused', async () => {
  const client = new Client({ name: 'kestrune-interop', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL('/mcp', mcpBase));
  await assert.rejects(client.connect(transport));
  const res = await fetch(new URL('/mcp/sse', mcpBase));
  assert.equal(res.status, 401);
  assert.equal(res.headers.get('www-authenticate'), 'Basic realm="kestrune"');
});
