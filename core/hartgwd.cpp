// hartgwd: the gateway service.
int main() { return 0; }
