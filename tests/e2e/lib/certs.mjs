// Certificates for loopback HTTPS servers: a test CA (the programs trust it through
// VORLAN_TLS_CA_FILE) and a server certificate for 127.0.0.1 that it signed.
import { execFile } from "node:child_process";
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

/** Makes them in `dir`; resolves with { ca (the CA file's path), key, cert } for node's https. */
export async function makeCertificates(dir) {
  const ssl = (...args) => run("openssl", args, { cwd: dir });
  await ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=vorlan test CA");
  await ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1");
  await writeFile(join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1\n");
  await ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "ext.cnf");
  return { ca: join(dir, "ca.pem"), key: await readFile(join(dir, "server.key")), cert: await readFile(join(dir, "server.pem")) };
}
