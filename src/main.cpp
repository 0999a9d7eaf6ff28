/*
 * Prints the program name with its build version and exits with 0.
 */
#include <cstdio>

int main() {
    std::puts("kavlin " KAVLIN_VERSION);
    return 0;
}
