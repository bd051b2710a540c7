namespace simhost_detail { int placeholder = 0; }
