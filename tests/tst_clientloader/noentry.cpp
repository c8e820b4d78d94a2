// A loadable library without the client's entry.
extern "C" int parlox_not_the_entry()
{
    return 1;
}
