// Temporary stand-in until the XML reader lands: nothing here yet.
