/* arith.h: the functions of arith.c. */
#ifndef ARITH_H
#define ARITH_H

/* docsift finds a described function by its "public"; to a C compiler the
 * word is nothing. */
#define public

int add(int a, int b);
int sub(int a, int b);
int mul(int a, int b);

#endif
