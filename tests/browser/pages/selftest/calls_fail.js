// Must fail: fail() marks the page as failed even when the page catches the exception.
try {
  fail("on purpose");
} catch (e) {
}
