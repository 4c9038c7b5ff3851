// Starts a throw-away, offline IPFS daemon on loopback ports with the forwarder in front of it.
// Prints one JSON line {"forwarder": <port>, "api": <port>} once the daemon answers; stops the
// daemon and removes its repository when standard input closes (the test that started it ended)
// or on SIGTERM/SIGINT. Nothing listens beyond 127.0.0.1 and the daemon never goes online.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startForwarder } from './forwarder.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const cli = path.join(here, 'node_modules', 'ipfs', 'src', 'cli.js');
const repo = mkdtempSync(path.join(os.tmpdir(), 'zeltar-ipfs-'));
const env = { ...process.env, IPFS_PATH: repo };

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function answersVersion(port) {
  try {
    // Whatever took the port may accept and never answer.
    const reply = await fetch(`http://127.0.0.1:${port}/api/v0/version`, { method: 'POST', signal: AbortSignal.timeout(2000) });
    return reply.ok;
  } catch {
    return false;
  }
}

let daemon = null;
function stop(code) {
  if (daemon && daemon.exitCode === null) daemon.kill('SIGKILL');
  rmSync(repo, { recursive: true, force: true });
  process.exit(code);
}
process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));
process.stdin.on('end', () => stop(0));
process.stdin.on('error', () => stop(0));
process.stdin.resume();

// Free ports are probed and then released, so another test can take one before the daemon binds
// it; the daemon then reports it and keeps running without that listener. Such a start is
// abandoned and tried again on fresh ports.
async function startDaemon() {
  const [api, gateway, rpc, swarm] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const configPath = path.join(repo, 'config');
  const config = JSON.parse(readFileSync(configPath, 'utf8'));
  config.Addresses.API = `/ip4/127.0.0.1/tcp/${api}`;
  config.Addresses.Gateway = `/ip4/127.0.0.1/tcp/${gateway}`;
  config.Addresses.RPC = `/ip4/127.0.0.1/tcp/${rpc}`;
  config.Addresses.Swarm = [`/ip4/127.0.0.1/tcp/${swarm}`];
  config.Bootstrap = [];
  writeFileSync(configPath, JSON.stringify(config, null, 2));

  let portTaken = false;
  let exited = false;
  daemon = spawn(process.execPath, [cli, 'daemon', '--offline', '--enable-preload=false'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  daemon.stderr.on('data', (piece) => {
    process.stderr.write(piece);
    const text = piece.toString('utf8');
    // A taken swarm port is reported by the transport without the error code.
    if (text.includes('EADDRINUSE') || text.includes('could not listen on any available address')) portTaken = true;
  });
  daemon.on('exit', () => { exited = true; });
  const deadline = Date.now() + 60000;
  while (!(await answersVersion(api))) {
    if (portTaken || exited) break;
    if (Date.now() > deadline) throw new Error('the IPFS daemon did not answer within 60 s');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  if (!portTaken && !exited) {
    daemon.on('exit', (code) => {
      process.stderr.write(`ipfs daemon exited with ${code}\n`);
      stop(1);
    });
    return api;
  }
  if (!exited) {
    const gone = new Promise((resolve) => daemon.once('exit', resolve));
    daemon.kill('SIGKILL');
    await gone;
  }
  daemon = null;
  // A killed daemon leaves its lock and API address behind; the next start must not see them.
  rmSync(path.join(repo, 'repo.lock'), { recursive: true, force: true });
  rmSync(path.join(repo, 'api'), { force: true });
  return null;
}

try {
  execFileSync(process.execPath, [cli, 'init', '--profile', 'test'], { env, stdio: 'ignore' });
  let api = null;
  for (let attempt = 0; attempt < 5 && api === null; ++attempt) api = await startDaemon();
  if (api === null) throw new Error('the IPFS daemon found no free ports in 5 attempts');
  // A fixed forwarder port lets a test stop the daemon and start another one at the same address.
  const forwarder = await startForwarder(api, Number(process.env.ZELTAR_IPFS_FORWARDER_PORT ?? 0));
  process.stdout.write(JSON.stringify({ forwarder: forwarder.address().port, api }) + '\n');
} catch (error) {
  process.stderr.write(`${error.message}\n`);
  stop(1);
}
