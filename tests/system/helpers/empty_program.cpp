// A program that does nothing: the resources linked into it are what the
// tests read.
int main()
{
    return 0;
}
