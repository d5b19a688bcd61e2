/* A statically linked program: the dynamic loader never runs for it, so
 * camsim cannot preload its modem-line emulation into it. */
int main(void)
{
    return 0;
}
