// Command ferretdb-launcher starts an embedded FerretDB with the SQLite
// backend. The released ferretdb command cannot be built from the module
// proxy (its version file is generated at release time), so tests and the
// local stack start the embeddable package through this small main.
package main

import (
	"context"
	"flag"
	"log"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"

	"github.com/FerretDB/FerretDB/ferretdb"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:27017", "loopback address to listen on")
	dir := flag.String("dir", "", "folder of the SQLite store")
	nosync := flag.Bool("nosync", false,
		"commit without waiting for the disk: a stopped server loses nothing, a stopped machine may lose the store")
	flag.Parse()

	if *dir == "" {
		log.Fatal("-dir is required")
	}
	abs, err := filepath.Abs(*dir)
	if err != nil {
		log.Fatal(err)
	}
	if err := os.MkdirAll(abs, 0o755); err != nil {
		log.Fatal(err)
	}

	url := "file:" + abs + "/"
	if *nosync {
		url += "?_pragma=synchronous(off)"
	}

	f, err := ferretdb.New(&ferretdb.Config{
		Listener:  ferretdb.ListenerConfig{TCP: *listen},
		Handler:   "sqlite",
		SQLiteURL: url,
	})
	if err != nil {
		log.Fatal(err)
	}

	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()

	if err := f.Run(ctx); err != nil {
		log.Fatal(err)
	}
}
