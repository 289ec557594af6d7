/*
 * Hands the command line to the service and exits with its result.
 */
#include "service/iot.h"

int main(int argc, char** argv) { return orvo::runService(argc, argv); }
