// Must fail (run with --param onload=onPluginLoad): an assertion that fails inside a page function
// called by the plug-in.
function onPluginLoad(obj) {
  assert.equal(obj.answer(), 41);
}
