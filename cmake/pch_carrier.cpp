// Compiled only to build the precompiled headers that other targets reuse.
