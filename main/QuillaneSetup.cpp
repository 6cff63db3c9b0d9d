/*
 * Hands the command line to `setupMain` and returns its status.
 */
#include "main/entry.hpp"

int main(int argc, char** argv) { return quillane::setupMain(argc, argv); }
