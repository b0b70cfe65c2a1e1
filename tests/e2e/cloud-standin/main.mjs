#!/usr/bin/env node
// Runs the cloud stand-in on its own: `node main.mjs [--port N] [--host 127.0.0.1]`.
// Prints "listening on <url>" once ready and stops on SIGINT or SIGTERM.
import { startCloudStandin } from './server.mjs';

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 && process.argv[index + 1] !== undefined ? process.argv[index + 1] : fallback;
}

const standin = await startCloudStandin({ port: Number(option('port', '0')), host: option('host', '127.0.0.1') });
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    standin.close().then(() => process.exit(0));
  });
}
