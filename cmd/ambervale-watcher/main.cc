#include <cstdio>
int main() { std::printf("ambervale-watcher %s\n", AMBERVALE_VERSION); }
