#include "main/detail/async_main.hpp"

int main() { return quennet::run_edge(); }
