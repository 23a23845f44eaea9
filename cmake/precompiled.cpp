// Compiles nothing itself: its target only owns the precompiled header.
