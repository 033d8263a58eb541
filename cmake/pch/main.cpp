// Builds the precompiled header set that the test programs reuse.
int main() { return 0; }
