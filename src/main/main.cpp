#include "main/async_main.hpp"

int main() { return quennet::run_edge(); }
