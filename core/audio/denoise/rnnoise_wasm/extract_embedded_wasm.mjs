// Writes the one WebAssembly module embedded as base64 in an Emscripten script to a file.
// The script is read as text and never run. Usage: node extract_embedded_wasm.mjs <script.js> <out.wasm>
import { readFileSync, writeFileSync } from 'node:fs';

const [, , source, destination] = process.argv;
const script = readFileSync(source, 'utf8');
const modules = [];
for (const match of script.matchAll(/["'`](?:data:application\/octet-stream;base64,)?([A-Za-z0-9+/]{4096,}={0,2})["'`]/g)) {
  const bytes = Buffer.from(match[1], 'base64');
  const isWasm = bytes.length > 8 && bytes.readUInt32LE(0) === 0x6d736100 && bytes.readUInt32LE(4) === 1;
  if (isWasm)
    modules.push(bytes);
}
if (modules.length !== 1) {
  console.error(`expected one embedded wasm module, found ${modules.length}`);
  process.exit(1);
}
writeFileSync(destination, modules[0]);
