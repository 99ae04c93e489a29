/* arith.c: a few described functions, laid out as docsift expects. */

#include "arith.h"

/*
 * Description: Returns the sum of a and b.
 */
public int add(int a, int b)
{
    return a + b;
}

/*
 * Description: Returns the difference a - b.
 *              Overflow wraps as in two's complement.
 */
public int
sub(int a, int b)
{
    return a - b;
}

/* Not described: docsift passes it by. */
static int twice(int a)
{
    return 2 * a;
}

/*
 * Description: Returns a times b, or 0 when either is 0.
 */
public int mul(int a, int b)
{
    return a * b;
}
