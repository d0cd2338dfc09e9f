extern "C" int kestrin_bridge_placeholder() { return 0; }
