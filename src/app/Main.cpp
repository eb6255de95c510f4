// Sonatiles application entry. Until the application controller exists this
// prints the version and exits.
#include <cstdio>

int main() {
    std::printf("Sonatiles %s\n", SONATILES_VERSION_STRING);
    return 0;
}
