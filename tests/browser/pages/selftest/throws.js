// Must fail: an uncaught exception of the page.
plugin.add(1);
