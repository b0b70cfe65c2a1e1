#include "kestrin/lib/lib.hpp"

int main(int argc, char** argv) {
  kestrin::run(argc, argv);
}
