// File names from the page (input type 5). A name that code page 1251 holds exactly is signed
// and verified; any other is refused with 162 (Encoding Error), never read as the file whose
// name has "?" in its place ("??.bin" exists beside the absent "数据.bin").
assert.equal(plugin.create(), 0);

var named = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data_filename: TEST.cyrillicFile }, 5, 0, 1, 4, named), 0);
assert.equal(plugin.verify(TEST.scope, named, 4, { data_filename: TEST.cyrillicFile }, 5, 0), 0);
// The signature is over that file, not over another.
assert.equal(plugin.verify(TEST.scope, named, 4, { data_filename: TEST.dataFile }, 5, 0), -1);

eachCase([
  { name: "CJK", file: TEST.workDir + "/\u6570\u636e.bin" },
  { name: "outside the BMP", file: TEST.workDir + "/\uD83D\uDE00\uD83D\uDE00.bin" },
  { name: "Latin letter 1251 lacks", file: TEST.workDir + "/\u0101\u0101.bin" },
  { name: "NUL inside", file: TEST.dataFile + "\u0000.bak" },
  // zybhost hands lone surrogates over as U+FFFD (162); QtWebKit as bytes that are no UTF-8,
  // which the plug-in cannot read as text at all (5).
  { name: "lone surrogate", file: TEST.workDir + "/\uD800\uD800.bin", unreadable: true }
], function (c) {
  function refused(label) {
    var error = plugin.get_last_error();
    assert.ok(error === 162 || (c.unreadable && error === 5), label + ": last error " + error);
  }
  var out = {};
  assert.equal(plugin.sign(TEST.signer, TEST.pin, { data_filename: c.file }, 5, 0, 1, 4, out), -1, "sign");
  refused("sign");
  assert.equal(assert.keys(out), "", "nothing written");
  assert.equal(plugin.verify(TEST.scope, named, 4, { data_filename: c.file }, 5, 0), -1, "verify");
  refused("verify");
});
