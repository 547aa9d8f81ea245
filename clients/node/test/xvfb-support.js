// A private Xvfb server for the tests that need a display.

import { spawn, spawnSync } from 'node:child_process';

export const hasXvfb = spawnSync('sh', ['-c', 'command -v Xvfb'], { stdio: 'ignore' }).status === 0;

export const WIDTH = 1280;
export const HEIGHT = 800;

// Starts Xvfb on a free display number, which it reports on the pipe at fd 3.
export function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-noreset', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 30 s')), 30000);
    server.on('error', reject);
    server.on('exit', (code, signal) => reject(new Error(`Xvfb exited early (${code ?? signal})`)));
    server.stdio[3].setEncoding('utf8');
    server.stdio[3].on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ server, display: `:${out.trim()}` });
      }
    });
  });
}

