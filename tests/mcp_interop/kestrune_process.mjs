// Starts the real kestrune binary on free loopback ports with a temporary
// config, for the scripts in this directory that drive its MCP server.
//
//   const server = await startKestrune(binary, { mcpSecret: 'x' });
//   ... server.mcpBase ...
//   await server.stop();   // rejects unless kestrune exits 0 on SIGTERM

import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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

// Without `mcpSecret` the MCP server asks for no credentials.
export async function startKestrune(binary, { mcpSecret } = {}) {
  const [httpPort, mcpPort] = [await freePort(), await freePort()];
  const workDir = mkdtempSync(join(tmpdir(), 'kestrune-mcp-'));
  const config = join(workDir, 'kestrune.json');
  writeFileSync(config, JSON.stringify({
    network: { listen_address: '127.0.0.1', port: httpPort },
    ...(mcpSecret ? { auth: { mcp_secret: mcpSecret } } : {}),
    mcp: { enabled: true, listen_address: '127.0.0.1', port: mcpPort, allow_collect: true },
  }));
  const child = spawn(binary, ['--log-format', 'json', '--config', config], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (d) => { output += d; });
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const code = await exited;
    rmSync(workDir, { recursive: true, force: true });
    if (code !== 0) throw new Error(`kestrune did not stop cleanly (${code}); output:\n${output}`);
  };

  // Both listeners log a line once they accept connections.
  const ready = (needle) => output.includes(needle);
  const deadline = Date.now() + 20000;
  while (!(ready('MCP SSE server started successfully') && ready('Starting server on'))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop().catch(() => {});
      throw new Error(`kestrune did not start; output:\n${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { mcpBase: `http://127.0.0.1:${mcpPort}`, output: () => output, stop };
}
