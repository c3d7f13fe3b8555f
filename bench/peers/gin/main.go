// The peer of the HTTP figures: a gin server answering GET /pay/print the way
// the service does (the time in the result envelope). Recovery only: the
// service writes no line per request, and gin's request log would cost the
// peer about a quarter of its rate.
package main

import (
	"flag"
	"fmt"
	"os"
	"time"

	"github.com/gin-gonic/gin"
)

func main() {
	addr := flag.String("listen", "127.0.0.1:0", "host:port")
	flag.Parse()
	gin.SetMode(gin.ReleaseMode)
	r := gin.New()
	r.Use(gin.Recovery())
	r.GET("/pay/print", func(c *gin.Context) {
		c.JSON(200, gin.H{"errorNo": 200, "result": time.Now().Format(time.RFC3339Nano), "errorDesc": ""})
	})
	if err := r.Run(*addr); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
