// Starts the s3rver object store (tests/node) with one correction to its signature check.
//
//   node object-store.js <s3rver arguments>
//
// s3rver 3.7.1 builds the signature version 2 string to sign for an Authorization header with an
// empty date line, as if every client sent x-amz-date. A client that signs the Date header, as
// the signature scheme allows (and as the hub does), would always be refused. The correction puts
// the Date header on that line when there is no x-amz-date; everything else is s3rver's own check.
'use strict';

const fs = require('fs');
const Module = require('module');
const path = require('path');

const root = path.join(__dirname, '..', '..', 'node', 'node_modules', 's3rver');
const file = path.join(root, 'lib', 'middleware', 'authentication.js');
const original = fs.readFileSync(file, 'utf8');
const anchor = '({ signature, signatureProvided } = result);\n    } else if (mechanisms.queryV2) {';
if (!original.includes(anchor)) {
  console.error('object-store: s3rver changed; the Date correction no longer applies');
  process.exit(2);
}
const corrected = original.replace(
  anchor,
  "({ signature, signatureProvided } = result);\n" +
    "      if (!('x-amz-date' in ctx.headers)) canonicalRequest.timestamp = result.timestamp;\n" +
    '    } else if (mechanisms.queryV2) {',
);
const patched = new Module(file, module);
patched.filename = file;
patched.paths = Module._nodeModulePaths(path.dirname(file));
patched._compile(corrected, file);
patched.loaded = true;
require.cache[file] = patched;

// A server whose parent has gone stops too.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

require(path.join(root, 'bin', 's3rver.js'));
