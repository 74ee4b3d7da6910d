'use strict';
// A signature-checking S3 service on loopback for the tests (s3rver).
//
//   node s3-peer.js MODULES_DIR DATA_DIR ACCESS_KEY_ID [TLS_KEY TLS_CERT]
//
// The secret access key is read from the first line of stdin, so that it
// never shows in a process listing. Listens on 127.0.0.1 on a port of the
// system's choosing, with the bucket "velmo-error-logs", and prints
// "port=<n>" once it accepts connections. Objects are kept as files below
// DATA_DIR. Ends when stdin closes (its parent is gone) or on SIGTERM.
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const [modulesDir, dataDir, accessKeyId, tlsKey, tlsCert] = process.argv.slice(2);
if (!modulesDir || !dataDir || !accessKeyId) {
  process.stderr.write('usage: s3-peer.js MODULES_DIR DATA_DIR ACCESS_KEY_ID [TLS_KEY TLS_CERT]\n');
  process.exit(2);
}
const packageDir = path.join(modulesDir, '@20minutes', 's3rver');
const S3rver = require(packageDir);
const AWSAccount = require(path.join(packageDir, 'lib', 'models', 'account'));

const input = readline.createInterface({ input: process.stdin });
let started = false;
input.on('line', (secret) => {
  if (started) return;
  started = true;
  // Only the test's key pair is accepted.
  AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER');
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKeyId, secret);
  fs.mkdirSync(dataDir, { recursive: true });
  const options = {
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory: dataDir,
    vhostBuckets: false,
    configureBuckets: [{ name: 'velmo-error-logs' }],
  };
  if (tlsKey && tlsCert) {
    options.key = fs.readFileSync(tlsKey);
    options.cert = fs.readFileSync(tlsCert);
  }
  const server = new S3rver(options);
  server.run((err, address) => {
    if (err) {
      process.stderr.write(`s3-peer: ${err.message}\n`);
      process.exit(1);
    }
    process.stdout.write(`port=${address.port}\n`);
  });
});
input.on('close', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
