/*
 * Entry point for the windowed app; all the work is done in run().
 */
#include "zarvi/app/run.hpp"

int main() { zarvi::app::run(); }
