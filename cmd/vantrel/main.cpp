/*
 * Hands the process's arguments to Main and returns its result as the exit status.
 */
#include "cmd/vantrel/run.h"

int main(int argc, char** argv) { return vantrel::app::Main(argc, argv); }
