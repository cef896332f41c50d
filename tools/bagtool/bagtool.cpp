/*
 * Passes the command line to BagToolMain and returns its status.
 */
#include "bag_commands.h"

int main(int argc, char** argv) { return BagToolMain(argc, argv); }
