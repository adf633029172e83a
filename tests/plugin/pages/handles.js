// The certificate handle table: 1024 slots in turn, a failed load taking one too. The first round
// hands out handles 1 to 1024; a slot used again hands out a handle 1024 higher than the one
// before, so a handle that a page kept names nothing once its slot was reused, never the
// certificate loaded there later. Only handles up to the newest one name a certificate. The
// object goes away with certificates still loaded: the test also runs this page under valgrind
// and looks for lost certificates.
assert.equal(plugin.create(), 0);

function load() {
  return plugin.load_x509_from_file(TEST.signerCertFile, 3);
}
// The serial number of a handle's certificate, or null (last error 9) when it names none.
function serial(handle) {
  var o = {};
  if (plugin.info_x509(handle, 4, o) !== 0) {
    assert.equal(plugin.get_last_error(), 9, "handle " + handle);
    assert.equal(assert.keys(o), "");
    return null;
  }
  return o.info;
}

assert.equal(load(), 1);
assert.equal(plugin.load_x509_from_data({ cert_pem: "no certificate" }, 3), 2, "a failed load");
assert.equal(plugin.get_last_error(), 9);
for (var h = 3; h <= 1024; h++) {
  if (load() !== h) fail("load " + h + " answered another handle");
}
eachCase([
  { handle: 1, serial: "1F:2E" },
  { handle: 2, serial: null },
  { handle: 1024, serial: "1F:2E" },
  { handle: 1025, serial: null },
  { handle: 0, serial: null },
  { handle: -5, serial: null }
], function (c) {
  assert.equal(serial(c.handle), c.serial, "handle " + c.handle);
});

// The 1025th load reuses slot 0 (its earlier certificate released) under handle 1025: handle 1
// names nothing any more, and handles 2 and above name nothing until loads reach their slots
// again, although those slots still hold certificates.
assert.equal(load(), 1025, "the 1025th load");
assert.equal(serial(1025), "1F:2E");
eachCase([1, 2, 3, 1024, 1026, 2049], function (handle) {
  assert.equal(serial(handle), null, "handle " + handle + " after the wrap");
  assert.equal(plugin.free_x509(handle), 0, "free_x509 ignores it");
});
assert.equal(serial(1025), "1F:2E", "free_x509(1) left slot 0 alone");
assert.equal(load(), 1026);
assert.equal(load(), 1027, "slot 2 reused: its earlier certificate released");
assert.equal(serial(1027), "1F:2E");
assert.equal(plugin.free_x509(1027), 0);
assert.equal(serial(1027), null, "freed");
assert.equal(serial(1026), "1F:2E");

// A handle kept over a whole round: its slot now holds another certificate, which neither
// info_x509 nor encryption reaches through the old handle. The container's certificate comes from
// the engine, which hands out the one it keeps again and again (one reference a load): slots that
// held it are reused with it, and each reuse releases the reference of the load before.
var ca = plugin.load_x509_from_file(TEST.caCertFile, 3);
assert.equal(ca, 1028);
var caSerial = serial(ca);
assert.ok(caSerial !== null && caSerial !== "1F:2E", "the CA's serial " + caSerial);
for (var i = 1; i <= 1025; i++) {
  if (plugin.load_x509_from_container(TEST.signer) !== ca + i) fail("container load " + i + " answered another handle");
}
assert.equal(plugin.get_last_error(), 0);
assert.equal(serial(ca + 1024), "1F:2E", "the slot's new certificate");
assert.equal(serial(ca), null, "the kept handle names nothing");
assert.equal(plugin.encrypt(TEST.signer, TEST.pin, ca, { data_base64: "AAEC" }, {}, {}), -1);
assert.equal(plugin.get_last_error(), 9);
assert.equal(plugin.free_x509(ca), 0);
assert.equal(serial(ca + 1024), "1F:2E", "free_x509 of the kept handle left the slot alone");
