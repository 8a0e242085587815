// Drives the MCP server of the real kestrune binary with the official MCP
// TypeScript SDK client, over both transports, and checks what an agent sees.
//
//   node interop.test.mjs <path to kestrune>
//
// Runs offline once `npm ci` has installed the pinned SDK beside this file.
// Every check runs over both transports; add a tool call by adding an entry to
// toolCalls().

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
import { clientPayload, documentOf } from './tool_documents.mjs';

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
const TOOL_EXECUTION_LINKED = true;

// Tool calls checked over each transport, in order: [name, arguments, check].
// `check` gets the tool result and the initialize instructions. Both
// transports talk to the same server, so each stores under a tag of its own.
function toolCalls(tag) {
  const stored = (sequence) => (result) => {
    assert.deepEqual(documentOf(result), { sequence, status: 'ok' });
  };
  return [
    ['get_semantics', {}, (result, instructions) => {
      assert.equal(result.isError, false);
      assert.deepEqual(result.content, [{ type: 'text', text: instructions }]);
    }],
    // A tag with no buffer is an empty answer, not an error.
    ['get_latest', { tag, type: 'client' }, (result) => {
      assert.deepEqual(documentOf(result), { records: [] });
    }],
    ['collect', { payload: clientPayload(tag, 0, 10) }, stored(0)],
    ['collect', { payload: clientPayload(tag, 1, 25) }, stored(1)],
    ['collect', { payload: clientPayload(tag, 2, 25) }, stored(2)],
    ['collect', { payload: '{"tag":"x"}' }, (result) => {
      assert.equal(result.isError, true);
      assert.equal(result.content.length, 1);
      assert.match(result.content[0].text, /^Error: /);
    }],
    ['get_latest', { tag, type: 'client', limit: 2 }, (result) => {
      const doc = documentOf(result);
      assert.deepEqual(Object.keys(doc), ['metadata', 'records']);
      assert.equal(doc.metadata.count, 2);
      assert.equal(doc.metadata.min_sequence, 0);
      assert.equal(doc.metadata.max_sequence, 2);
      assert.equal(doc.metadata.newest_timestamp, '2024-01-01T00:00:02.000000000Z');
      assert.deepEqual(doc.records.map((r) => [r.tag, r.sequence, r.sent, r.uptime_ms]),
        [[tag, 1, 25, 2000], [tag, 2, 25, 3000]]);
    }],
    // sent rose by 15 into sequence 1 and not at all into sequence 2.
    ['get_changes', { tag, type: 'client', field: 'sent', limit: 5 }, (result) => {
      const doc = documentOf(result);
      assert.equal(doc.metadata.count, 1);
      assert.deepEqual(doc.records.map((r) => [r.sequence, r.delta]), [[1, 15]]);
    }],
    ['get_changes', { tag, type: 'client', field: 'rtt_avg_ns' }, (result) => {
      assert.equal(result.isError, true);
      assert.match(result.content[0].text, /^Error: invalid field 'rtt_avg_ns'/);
    }],
    ['get_latest', { type: 'client' }, (result) => {
      assert.equal(result.isError, true);
      assert.deepEqual(result.content,
        [{ type: 'text', text: 'Error: missing required argument: tag' }]);
    }],
  ];
}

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
        const tag = `interop-${name.replace(/\W+/g, '-')}`;
        let step = 0;
        for (const [tool, args, check] of toolCalls(tag)) {
          await t.test(`tools/call ${tool} (step ${++step})`, async () => {
            check(await client.callTool({ name: tool, arguments: args }), instructions);
          });
        }
        await t.test('tools/call of an unknown tool is a JSON-RPC error', async () => {
          await assert.rejects(
            client.callTool({ name: 'nope', arguments: {} }),
            (err) => err instanceof McpError && err.code === -32601 &&
              err.message.includes('Unknown tool: nope'));
        });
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
