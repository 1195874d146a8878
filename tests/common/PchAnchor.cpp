// The program that owns the test programs' precompiled headers (see tv_test_pch in the root
// CMakeLists.txt); it runs nothing.

int main()
{
    return 0;
}
