/* The per-process floor: a C program that does nothing, started as docsift is. */
int main(void)
{
    return 0;
}
