#include <cstdio>

int main() {
    std::fprintf(stderr, "kvfilters: no commands yet\n");
    return 2;
}
