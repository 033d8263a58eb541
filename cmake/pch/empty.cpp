// Builds the precompiled header set that the libraries reuse.
