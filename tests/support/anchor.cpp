// Gives this source file a single definition, an integer of zero.
int orvoTestSupportAnchor = 0;
