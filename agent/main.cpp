// tovrin-agent: the hub's background process.
int main() { return 0; }
