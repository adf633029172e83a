// The certificate that the CA issued for the request of pages/request.js ("holder", slot 1):
// loaded with each load method, stored on the token with set_x509, read with every info type,
// used to sign (the CMS signature goes to the test as "REF holder_detached <base64>") and to
// verify, and freed. TEST.holderCertPem, holderCertBase64, holderPemFile and holderDerFile come
// from the test.
assert.equal(plugin.create(), 0);

var next = 1;
// A load answers the next handle, after a failure too.
function load(call, error, label) {
  var handle = call();
  assert.equal(handle, next++, label + ": handle");
  assert.equal(plugin.get_last_error(), error, label + ": last error");
  return handle;
}
function info(handle, type) {
  var out = {};
  var rc = plugin.info_x509(handle, type, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}
function base64Of(handle) {
  var r = info(handle, 1);
  assert.equal(r.rc, 0, "info of handle " + handle);
  return r.out.info;
}
function unknown(handle, label) {
  var r = info(handle, 5);
  assert.equal(r.rc, -1, label);
  assert.equal(r.error, 9, label);
  assert.equal(assert.keys(r.out), "", label + ": nothing written");
}

// ---- loading: every way gives the same certificate
var handles = [];
eachCase([
  { name: "PEM data", call: function () { return plugin.load_x509_from_data({ cert_pem: TEST.holderCertPem }, 3); } },
  { name: "Base64 data", call: function () { return plugin.load_x509_from_data({ cert_base64: TEST.holderCertBase64 }, 2); } },
  { name: "PEM as data of any format", call: function () { return plugin.load_x509_from_data({ cert: TEST.holderCertPem }, 0); } },
  { name: "Base64 as data of any format", call: function () { return plugin.load_x509_from_data({ cert: TEST.holderCertBase64 }, 0); } },
  { name: "DER file", call: function () { return plugin.load_x509_from_file(TEST.holderDerFile, 1); } },
  { name: "DER file of any format", call: function () { return plugin.load_x509_from_file(TEST.holderDerFile, 0); } },
  { name: "PEM file", call: function () { return plugin.load_x509_from_file(TEST.holderPemFile, 3); } }
], function (c) {
  var h = load(c.call, 0, c.name);
  assert.equal(base64Of(h), TEST.holderCertBase64, c.name);
  handles.push(h);
});
var cert = handles[0];

// Failed loads still take a handle, which names no certificate.
eachCase([
  { name: "DER data (format 1)", call: function () { return plugin.load_x509_from_data({ cert: "x" }, 1); }, error: 17 },
  { name: "format 4", call: function () { return plugin.load_x509_from_data({ cert: "x" }, 4); }, error: 17 },
  { name: "empty cert_pem", call: function () { return plugin.load_x509_from_data({ cert_pem: "" }, 3); }, error: 5 },
  { name: "cert_pem absent", call: function () { return plugin.load_x509_from_data({ cert: TEST.holderCertPem }, 3); }, error: 5 },
  { name: "input not an object", call: function () { return plugin.load_x509_from_data(null, 3); }, error: 5 },
  { name: "no certificate in the text", call: function () { return plugin.load_x509_from_data({ cert_pem: "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" }, 3); }, error: 9 },
  { name: "missing file", call: function () { return plugin.load_x509_from_file(TEST.workDir + "/missing.crt", 0); }, error: 9 },
  { name: "file format 9", call: function () { return plugin.load_x509_from_file(TEST.holderPemFile, 9); }, error: 11 },
  { name: "file name outside code page 1251", call: function () { return plugin.load_x509_from_file(TEST.workDir + "/\u6570.crt", 0); }, error: 162 },
  { name: "not yet on the token", call: function () { return plugin.load_x509_from_container(TEST.holder); }, error: 1 }
], function (c) {
  unknown(load(c.call, c.error, c.name), c.name);
});

// ---- fields
var expected = {
  3: "3",
  4: "2A:3B:4C",
  5: "commonName = Иван Петров\norganizationName = ООО «Ромашка»\ncountryName = RU\nemailAddress = ivan@example.ru\nINN = 772468013579",
  6: "commonName = Plugin Test CA"
};
eachCase([1, 3, 4, 5, 6, 7, 8, 9, 10], function (type) {
  var r = info(cert, type);
  assert.equal(r.rc, 0, "type " + type);
  assert.equal(r.error, 0);
  assert.equal(assert.keys(r.out), "info,info_length");
  assert.equal(typeof r.out.info, "string");
  if (expected[type] !== undefined) assert.equal(r.out.info, expected[type], "type " + type);
  // The core's length: with the terminating zero for type 1, characters for the others.
  assert.equal(r.out.info_length, r.out.info.length + (type === 1 ? 1 : 0), "length of type " + type);
});
assert.equal(info(cert, 10).out.info, TEST.holderCertPem.replace(/\n$/, ""), "PEM without its last line feed");
assert.ok(/GMT$/.test(info(cert, 7).out.info) && /GMT$/.test(info(cert, 8).out.info), "validity");
var extensions = info(cert, 9).out.info;
assert.ok(extensions.indexOf("X509v3 Key Usage") >= 0, extensions);
assert.ok(extensions.indexOf("TLS Web Client Authentication, E-mail Protection") >= 0, extensions);
eachCase([
  { name: "DER (type 2), even of handle 0", handle: 0, type: 2, error: 17 },
  { name: "DER (type 2)", handle: cert, type: 2, error: 17 },
  { name: "type 0", handle: cert, type: 0, error: 13 },
  { name: "type 11", handle: cert, type: 11, error: 13 },
  { name: "handle 0", handle: 0, type: 5, error: 9 },
  { name: "handle -5", handle: -5, type: 5, error: 9 },
  { name: "past the last handle", handle: next + 1, type: 5, error: 9 },
  { name: "handle 1024", handle: 1024, type: 5, error: 9 }
], function (c) {
  var r = info(c.handle, c.type);
  assert.equal(r.rc, -1);
  assert.equal(r.error, c.error);
  assert.equal(assert.keys(r.out), "");
});
assert.equal(plugin.info_x509(cert, 5, null), -1, "no result object");
assert.equal(plugin.get_last_error(), 5);

// ---- storing on the token: under the key whose public key it holds
eachCase([
  { name: "empty handle", handle: next - 1, error: 9 },
  { name: "handle 0", handle: 0, error: 9 },
  { name: "wrong PIN", handle: cert, pin: "00000000", error: 160 }
], function (c) {
  assert.equal(plugin.set_x509(TEST.emptyScope, c.pin || TEST.pin, c.handle), -1, c.name);
  assert.equal(plugin.get_last_error(), c.error, c.name);
});
assert.equal(plugin.get_list_certs_size(TEST.emptyScope), 0);
assert.equal(plugin.set_x509(TEST.emptyScope, TEST.pin, cert), 0);
assert.equal(plugin.get_last_error(), 0);
assert.equal(plugin.set_x509(TEST.emptyScope, TEST.pin, handles[1]), -1, "the key has its certificate");
assert.notEqual(plugin.get_last_error(), 0);
assert.equal(plugin.get_list_certs_size(TEST.emptyScope), 1);
var listed = {};
assert.equal(plugin.get_list_certs(0, listed), 0);
assert.equal(listed.id, "holder");
assert.equal(listed.cert_sn, "2A:3B:4C");
var fromToken = load(function () { return plugin.load_x509_from_container(TEST.holder); }, 0, "from the token");
assert.equal(base64Of(fromToken), TEST.holderCertBase64);

// ---- signing with the key, verifying against the certificate
var detached = {};
assert.equal(plugin.sign(TEST.holder, TEST.pin, { data: TEST.text }, 1, 0, 1, 4, detached), 0);
print("REF holder_detached " + detached.sign_base64);
assert.equal(plugin.verify(TEST.emptyScope, detached, 4, { data: TEST.text }, 1, 0), 0);
var bare = {};
assert.equal(plugin.sign(TEST.holder, TEST.pin, { data: TEST.text }, 1, 0, 1, 1, bare), 0);
assert.equal(plugin.verify(TEST.emptyScope, bare, 1, { data: TEST.text }, 1, fromToken), 0);
assert.equal(plugin.verify(TEST.emptyScope, bare, 1, { data: TEST.text + "." }, 1, fromToken), -1);
assert.equal(plugin.get_last_error(), 19);

// ---- freeing: the handle names nothing afterwards; other handles stay
eachCase([cert, cert, 0, 5000, -5], function (h) {
  assert.equal(plugin.get_list_certs_size(TEST.emptyScope), 1);
  assert.equal(plugin.free_x509(h), 0, "handle " + h);
  assert.equal(plugin.get_last_error(), 0, "free_x509 leaves the last error");
});
unknown(cert, "freed handle");
assert.equal(plugin.set_x509(TEST.emptyScope, TEST.pin, cert), -1);
assert.equal(plugin.get_last_error(), 9);
assert.equal(base64Of(handles[1]), TEST.holderCertBase64, "another handle of the same certificate");
// A new load takes the next handle, not the freed one.
load(function () { return plugin.load_x509_from_file(TEST.holderPemFile, 0); }, 0, "after a free");
