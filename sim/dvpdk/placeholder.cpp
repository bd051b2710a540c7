namespace dvpdk_detail { int placeholder = 0; }
