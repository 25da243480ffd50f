// Operator constructors are built here.
