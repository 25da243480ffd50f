// The vexf container reader is built here.
