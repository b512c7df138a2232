// Placeholder replaced by the process-core work.
int main() { return 0; }
