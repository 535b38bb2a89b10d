#!/usr/bin/env node
// Writes whatwg_url_table.json: for every input below, what Node.js's URL (a
// WHATWG URL implementation) makes of it with no base: the scheme, the host,
// the port and the whole serialisation, or failure. The unit test of the URL
// parser reads the table; rerun this after changing the inputs:
//   node tests/unit/data/make_whatwg_url_table.js > tests/unit/data/whatwg_url_table.json
"use strict";

// The URL Standard's own examples of URLs and hosts.
const standardExamples = [
  "https:example.org",
  "https://////example.com///",
  "https://example.com/././foo",
  "hello:world",
  "file:///C|/demo",
  "file://loc%61lhost/",
  "https://user:password@example.org/",
  "https://example.org/foo bar",
  "https://EXAMPLE.com/../x",
  "https://ex ample.org/",
  "example",
  "https://example.com:demo",
  "http://[www.example.com]/",
  "https://example.org//",
  "https://example.com/[]?[]#[]",
  "https://example/%?%#%",
  "https://example/%25?%25#%25",
];
const standardHosts = [
  "EXAMPLE.COM", "example%2Ecom", "faß.example", "0", "%30", "0x", "0xffffffff1",
  "[0:0::1]", "[0:0::1%5D", "[0:0::%31]", "09", "example.255", "example^example",
  "example.com", "example.com.", "localhost", "xn--", "127.0.0.1", "1.2.3", "[::1]",
  "[1:0::]", "[0:0:0:0:0:0:0:1]", "[::ffff:192.168.0.1]",
];

// The download URLs the program must tell apart.
const downloadCases = [
  "http://127.0.0.1:8000/files/a.zip",
  "http://LOCALHOST:8000/x", "http://[::1]:8000/x", "http://127.255.0.9/x",
  "http://127.1:8000/x", "http://2130706433/x", "http://0x7f000001/x", "http://017700000001/x",
  "http://0177.0.0.1/x", "http://0x7f.1/x", "http://0.0.0.0/x", "http://192.168.1.5/x",
  "http://[::ffff:127.0.0.1]/x", "https://127.0.0.1/x", "ftp://127.0.0.1/x", "/files/a.zip",
  "http://localhost./x", "http://localhost/x", "http://LocalHost:1/x", "http://127.0.0.1.:80/x",
  "http://user:pass@127.0.0.1:9/x", "http://127.0.0.1:65535/x", "http://127.0.0.1:65536/x",
  "http://127.0.0.1:0/x", "http://127.0.0.1:/x", "http://127.0.0.1:080/x", "http://127.0.0.1:8a/x",
  "http://:80/x", "http://@127.0.0.1/x", "http://a@/x", "http://[::1/x", "http://[::1]]/x",
  "http://127.0.0.1\\@evil.test/", "http://evil.test\\@127.0.0.1/", "http://127.0.0.1@evil.test/",
  "http://evil.test#@127.0.0.1/", "http://127.0.0.1%2f@evil.test/", "http:\\\\127.0.0.1\\x",
  "http:127.0.0.1/x", "http:/127.0.0.1/x", "http:///127.0.0.1/x", " http://127.0.0.1/ ",
  "\u0000http://127.0.0.1/\u001f", "ht\ttp://127.\n0.0.1/x", "http://127.0.0.1/a/../../b/./c",
  "http://127.0.0.1/%2e%2E/x", "http://127.0.0.1/?q=a b'c#f g", "HTTP://127.0.0.1/X",
  "http://127.0.0.1:8000?x", "http://127.0.0.1#frag", "http://%31%32%37.0.0.1/",
  "http://127.0.0.1%00/", "http://12%37.0.0.1/", "http://１２７.０.０.１/", "http://127。0。0。1/",
  "http://[0:0:0:0:0:0:0:1]/", "http://[::0:1]/", "http://[0::1]:80/", "http://[::127.0.0.1]/",
  "http://[::1%25eth0]/", "http://[::1]x/", "http://4294967295/", "http://4294967296/",
  "http://256.0.0.1/", "http://1.256.0.1/", "http://0x100.1/", "http://1.0x1000000/",
  "http://1.2.3.4.5/", "http://1.2.3.4./", "http://1.2.3.4../", "http://.1.2.3/",
  "http://1..2/", "http://0x/", "http://0X7F.1/", "http://00/", "http://08/", "http://0.08/",
  "http://foo.0/", "http://foo.09/", "http://foo.0x/", "http://foo.0xg/", "http://a.1.2.0x./",
  "http://1.2.3.08/", "http://999999999999999999999999/", "http://0x7fffffffffffffffff/",
];

const schemes = ["http", "HTTPS", "ws", "wss", "ftp", "file", "foo", "mailto", "javascript", "a+b.c-d", "1http"];
const hosts = [
  "127.0.0.1", "localhost", "example.com", "EXAMPLE.com", "[::1]", "[::]", "[1::2:3]",
  "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3.4]", "[1::1.2.3.4]", "[::1.2.3]",
  "[::1.2.3.4.5]", "[::01.2.3.4]", "[1:::2]", "[1:2:3:4:5:6:7::]", "[:1]", "[1:]", "[12345::]",
  "[ffff::FFFF]", "0x7F.0.0.1", "127.1", "127.0.1", "2130706433", "0", "%7F.0.0.1", "a b",
  "a%20b", "a<b", "a^b", "a|b", "a%b", "a%zzb", "a%41b", "xn--nxasmq6b", "xn--a", "ñ.com",
  "münchen.de", "faß.de", "ＥＸＡＭＰＬＥ．com", "ex\u00adample.com", "\u200d.com", "a\u200db.com",
  "\u0661\u0662.com", "a.b_c.d", "_x._tcp", "*.example", "a..b", ".", "..", "", "@", "u@h",
  "u:p@h", "u:p:q@h", "u@v@h", "%", "%2", "%zz", "\u00e9", "%C3%A9", "%C3", "%FF", "\u2603.com",
  "xn--n3h.com", "a-.com", "-a.com", "ab--cd.com", "\ufffd",
];
const ports = ["", ":", ":0", ":80", ":443", ":21", ":8080", ":65535", ":65536", ":99999999999", ":-1", ":8 0", ":+8"];
const tails = ["", "/", "/p/q?x=1#f", "?q", "#h", "\\x", "/a/../b"];

// A fixed pseudo-random walk over characters that matter to hosts.
function* randomHosts(count) {
  let state = 0x2545f491;
  const next = () => {
    state ^= state << 13; state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5; state >>>= 0;
    return state;
  };
  const alphabet = ["0", "1", "7", "9", "x", "X", "f", "g", ".", ".", ":", ":", "[", "]", "%", "2", "e",
                    "@", "/", "\\", "ñ", "ß", "A", "z", "-", "\u3002", "\u00ad", " ", "#", "?"];
  for (let i = 0; i < count; i++) {
    const length = 1 + (next() % 12);
    let host = "";
    for (let j = 0; j < length; j++) host += alphabet[next() % alphabet.length];
    yield host;
  }
}

const inputs = [...standardExamples, ...standardHosts.map((h) => `http://${h}/`), ...downloadCases];
for (const scheme of schemes) {
  for (const host of hosts) inputs.push(`${scheme}://${host}/`);
}
for (const scheme of ["http", "foo", "file"]) {
  for (const port of ports) {
    for (const tail of tails) inputs.push(`${scheme}://127.0.0.1${port}${tail}`);
  }
}
for (const host of randomHosts(3000)) {
  inputs.push(`http://${host}:1/`);
  inputs.push(`foo://${host}/`);
}

const seen = new Set();
const rows = [];
for (const input of inputs) {
  if (seen.has(input)) continue;
  seen.add(input);
  let url;
  try {
    url = new URL(input);
  } catch {
    rows.push({ input, ok: false });
    continue;
  }
  rows.push({
    input,
    ok: true,
    scheme: url.protocol.slice(0, -1),
    host: url.hostname,
    port: url.port,
    href: url.href,
  });
}

const table = { made_by: `node ${process.version} (ada ${process.versions.ada})`, rows };
process.stdout.write(JSON.stringify(table, null, 0).replace(/\},\{/g, "},\n{") + "\n");
