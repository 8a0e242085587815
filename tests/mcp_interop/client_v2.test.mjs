// Drives the MCP server of the real kestrune binary with the official MCP
// TypeScript client of the 2.x line, once per way that client can connect,
// and checks the protocol era and version each settles on and what an agent
// then sees.
//
//   node client_v2.test.mjs <path to kestrune>
//
// Runs offline once `npm ci` has installed the pinned client beside this file.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  Client, SSEClientTransport, StreamableHTTPClientTransport, SdkHttpError, SdkErrorCode,
} from '@modelcontextprotocol/client';

import { startKestrune } from './kestrune_process.mjs';
import { clientPayload, documentOf } from './tool_documents.mjs';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node client_v2.test.mjs <path to kestrune>');
  process.exit(2);
}

const SECRET = 'interop-secret';
const AUTHORIZATION = 'Basic ' + Buffer.from(`mcp:${SECRET}`).toString('base64');

const READ_ONLY = { readOnlyHint: true, openWorldHint: false };
const ANNOTATIONS = {
  collect: { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false },
  get_changes: READ_ONLY,
  get_latest: READ_ONLY,
  get_oldest: READ_ONLY,
  get_range: READ_ONLY,
  get_semantics: READ_ONLY,
  get_sequence: READ_ONLY,
  get_status: READ_ONLY,
  list_tags: READ_ONLY,
  dump_tag: READ_ONLY,
};

let server;
before(async () => { server = await startKestrune(binary, { mcpSecret: SECRET }); });
after(async () => { await server?.stop(); });

// A fetch that keeps, per HTTP exchange, the method, the JSON-RPC method of the
// body, and the request and response headers.
function recordingFetch() {
  const exchanges = [];
  const fetchLike = async (url, init = {}) => {
    let rpcMethod;
    try { rpcMethod = JSON.parse(init.body).method; } catch { /* no JSON body */ }
    const response = await fetch(url, init);
    exchanges.push({
      method: init.method ?? 'GET',
      rpcMethod,
      sent: new Headers(init.headers),
      received: response.headers,
      status: response.status,
    });
    return response;
  };
  return { fetchLike, exchanges };
}

// The ways to connect: the transport, the client's version negotiation and
// what it must settle on.
const MODES = [
  {
    name: 'default mode over streamable HTTP',
    negotiation: undefined,
    transport: (fetchLike) => new StreamableHTTPClientTransport(new URL('/mcp', server.mcpBase), {
      requestInit: { headers: { Authorization: AUTHORIZATION } }, fetch: fetchLike,
    }),
    era: 'legacy',
    version: '2025-11-25',
  },
  {
    name: 'auto mode over streamable HTTP',
    negotiation: { mode: 'auto' },
    transport: (fetchLike) => new StreamableHTTPClientTransport(new URL('/mcp', server.mcpBase), {
      requestInit: { headers: { Authorization: AUTHORIZATION } }, fetch: fetchLike,
    }),
    era: 'modern',
    version: '2026-07-28',
  },
  {
    name: 'pinned 2026-07-28 over streamable HTTP',
    negotiation: { mode: { pin: '2026-07-28' } },
    transport: (fetchLike) => new StreamableHTTPClientTransport(new URL('/mcp', server.mcpBase), {
      requestInit: { headers: { Authorization: AUTHORIZATION } }, fetch: fetchLike,
    }),
    era: 'modern',
    version: '2026-07-28',
  },
  {
    name: 'default mode over the SSE transport',
    negotiation: undefined,
    transport: (fetchLike) => new SSEClientTransport(new URL('/mcp/sse', server.mcpBase), {
      requestInit: { headers: { Authorization: AUTHORIZATION } },
      eventSourceInit: { fetch: fetchLike },
      fetch: fetchLike,
    }),
    era: 'legacy',
    version: '2025-11-25',
  },
];

for (const mode of MODES) {
  test(`a 2.x client, ${mode.name}`, async (t) => {
    const { fetchLike, exchanges } = recordingFetch();
    const client = new Client({ name: 'kestrune-interop', version: '1.0.0' },
      { versionNegotiation: mode.negotiation });
    const transport = mode.transport(fetchLike);
    await client.connect(transport);
    try {
      await t.test('settles on the expected era and version', () => {
        assert.equal(client.getProtocolEra(), mode.era);
        assert.equal(client.getNegotiatedProtocolVersion(), mode.version);
        const info = client.getServerVersion();
        assert.equal(info?.name, 'kestrune');
        assert.match(info?.version ?? '', /^\d+\.\d+\.\d+/);
        assert.deepEqual(client.getServerCapabilities(), { tools: {} });
        assert.ok((client.getInstructions() ?? '').includes('# Kestrune Data Semantics'));
      });

      await t.test('tools/list carries titles and annotations', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name).sort(), Object.keys(ANNOTATIONS).sort());
        for (const tool of tools) {
          assert.equal(typeof tool.title, 'string', tool.name);
          assert.ok(tool.title.length > 0 && tool.title !== tool.name, tool.name);
          assert.deepEqual(tool.annotations, ANNOTATIONS[tool.name], tool.name);
          assert.equal(tool.outputSchema, undefined, tool.name);
        }
      });

      await t.test('tools/call stores a record and reads it back', async () => {
        const tag = `v2-${mode.name.replace(/\W+/g, '-')}`;
        const stored = documentOf(await client.callTool({
          name: 'collect', arguments: { payload: clientPayload(tag) },
        }));
        assert.deepEqual(stored, { sequence: 0, status: 'ok' });
        const latest = documentOf(await client.callTool({
          name: 'get_latest', arguments: { tag, type: 'client' },
        }));
        assert.deepEqual(latest.records.map((r) => [r.tag, r.sequence, r.uptime_ms]),
          [[tag, 0, 1000]]);
      });

      if (mode.era === 'modern') {
        await t.test('no session: only POSTs, no session id either way', () => {
          const rpcMethods = exchanges.map((e) => e.rpcMethod);
          assert.equal(rpcMethods[0], 'server/discover');
          assert.ok(!rpcMethods.includes('initialize'), rpcMethods.join());
          for (const e of exchanges) {
            const what = `${e.method} ${e.rpcMethod} -> ${e.status}`;
            assert.equal(e.method, 'POST', what);
            assert.equal(e.sent.get('mcp-session-id'), null, what);
            assert.equal(e.received.get('mcp-session-id'), null, what);
            assert.equal(e.sent.get('mcp-protocol-version'), '2026-07-28', what);
          }
        });
      } else if (transport instanceof StreamableHTTPClientTransport) {
        await t.test('one session, carrying the negotiated version', () => {
          assert.match(transport.sessionId ?? '', /^[0-9a-f]{32}$/);
          const posts = exchanges.filter((e) => e.method === 'POST' && e.rpcMethod !== 'initialize');
          assert.ok(posts.length >= 3);
          for (const e of posts) {
            assert.equal(e.sent.get('mcp-session-id'), transport.sessionId, e.rpcMethod);
            assert.equal(e.sent.get('mcp-protocol-version'), mode.version, e.rpcMethod);
          }
        });
      }
    } finally {
      await client.close();
    }
  });
}

test('an auto-mode client without the credential gets a typed 401, not a fallback', async () => {
  const { fetchLike, exchanges } = recordingFetch();
  const client = new Client({ name: 'kestrune-interop', version: '1.0.0' },
    { versionNegotiation: { mode: 'auto' } });
  await assert.rejects(
    client.connect(new StreamableHTTPClientTransport(new URL('/mcp', server.mcpBase),
      { fetch: fetchLike })),
    (err) => err instanceof SdkHttpError &&
      err.code === SdkErrorCode.ClientHttpAuthentication && err.status === 401);
  assert.deepEqual(exchanges.map((e) => [e.rpcMethod, e.status]), [['server/discover', 401]]);
});
