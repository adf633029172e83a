// The certificate handle table: handles 1 to 1024 in turn, a failed load taking one too, then
// handle 1 again (the certificate its slot held is released); only handles up to the newest one
// name a certificate. The object goes away with certificates still loaded: the test also runs
// this page under valgrind and looks for lost certificates.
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

// The 1025th load wraps to handle 1; handle 2 and above name nothing until loads reach them
// again, although their slots still hold certificates.
assert.equal(load(), 1, "the 1025th load");
assert.equal(serial(1), "1F:2E");
eachCase([2, 3, 1024], function (handle) {
  assert.equal(serial(handle), null, "handle " + handle + " after the wrap");
  assert.equal(plugin.free_x509(handle), 0, "free_x509 ignores it");
});
assert.equal(load(), 2);
assert.equal(load(), 3, "slot 2 reused: its earlier certificate released");
assert.equal(serial(3), "1F:2E");
assert.equal(plugin.free_x509(3), 0);
assert.equal(serial(3), null, "freed");
assert.equal(serial(2), "1F:2E");
