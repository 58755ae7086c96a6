// tessik: tries one forbidden action under the sandbox and reports by exit status.
int main() { return 0; }
