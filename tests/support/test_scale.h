// How much of their full size the long randomised runs take: the number in
// CLA_TEST_SCALE, above 0 and at most 1 (1 when unset). The Wine run sets it
// below 1, since every transfer there costs a round trip to Wine's server;
// native runs keep their full sizes. Each test that scales keeps what its
// run was written to reach (the tree's depth, a turn from growing to
// shrinking) and checks that it reached it.
#pragma once

double test_scale();

// n times the scale, but never less than `least` (nor more than n).
int scaled(int n, int least);
