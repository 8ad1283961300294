/*
 * Out-of-line definition of the empty virtual destructor.
 */
#include "JitterGenerator.h"

JitterGenerator::~JitterGenerator() {}
