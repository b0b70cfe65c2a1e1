#include "kestrin/lib/lib.hpp"

int main() { kestrin::run(); }
